float4 colour : register(c0);
technique T { pass P { PixelShader = asm {
    ps_3_0
    mov oC0, c0
