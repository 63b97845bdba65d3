// The volume read at the box's object-space point, tinted by colour, with the node's alpha.
float4 colour : register(c0);
float alpha : register(c1);
float4x4 boxToTexture : register(c2);
texture3D volume : register(s0);

technique Textured {
    pass P0 {
        PixelShader = asm {
            ps_3_0
            dcl_texcoord0 v0.xyz
            dcl_volume s0
            def c10, 1, 0, 0, 0
            mov r0.xyz, v0
            mov r0.w, c10.x
            m4x4 r1, r0, c2
            texld r2, r1, s0
            mul r3.xyz, r2, c0
            mov r3.w, c1.x
            mov oC0, r3
        };
    }
}
