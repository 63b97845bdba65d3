float4 a : register(c0);
float4 b : register(c0);
technique T { pass P { PixelShader = asm { ps_3_0
 mov oC0, c0
 }; } }
